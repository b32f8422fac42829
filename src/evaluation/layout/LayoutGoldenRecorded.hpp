#pragma once
// The recorded golden blocks, embedded in the program at build time from
// src/evaluation/layout/golden/ (scripts/record-layout-goldens.sh writes them; never edited by hand).
// Each block's lines are joined by single line feeds, none after the last; its provenance
// names the commit, build, compiler, library versions, machine and date of the recording.
#include <string_view>

namespace LayoutGolden {

struct RecordedBlock {
  std::string_view text;
  std::string_view provenance;
};

RecordedBlock recordedLaneBlock();
RecordedBlock recordedPlanBlock();
RecordedBlock recordedPlanExtraBlock();

}  // namespace LayoutGolden
