#pragma once
// SepODAQ: whether the harness metrics follow human judgement. Reads the result files of a
// published MUSHRA listening test stored as a folder tree, scores every rated condition against
// its trial's reference with six metrics, and prints per processing class the Pearson and
// Spearman correlation of each metric with the condition's mean listener score, then the
// aggregate over classes. Refuses without the dataset's per-file licence table and leaves out
// the NonCommercial trials it names. Reads files, writes only standard output. One thread.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace SepODAQ {

inline const std::vector<std::string> metricNames = {"dKurtPI", "DLD", "ILDdev", "ICdev", "colour", "2f-MMS"};

// Every valid rating of one (trial, file) pair, from every listener and result file.
struct Row {
  std::string trial;
  std::string file;  // relative to the trial's folder
  std::vector<double> scores;
};

struct Scored {
  Row row;
  std::map<std::string, double> metrics;
};

struct Ratings {
  std::vector<Row> rows;  // by trial, then file
  int xmlFiles = 0;       // result files that added a rating
  int listeners = 0;      // distinct non-empty listener names
};

struct Exclusions {
  std::set<std::string> excluded;
  std::string file;  // the licence table
};

// The report on standard output (each line flushed); returns the empty text.
std::string report(const std::string& root);
// The ratings of every ".xml" file down to six folders below root.
Ratings ratings(const std::string& root);
// The trials the shallowest licence table marks NonCommercial; nothing without a readable table.
std::optional<Exclusions> ncExclusions(const std::string& root, const std::set<std::string>& trials);
// Per trial, the first folder (depth first, down to six levels) named exactly like it that holds
// an entry whose name contains "reference".
std::map<std::string, std::string> trialFolders(const std::string& root, const std::set<std::string>& trials);
// The six metrics of a condition against its reference over their common length; empty at
// 48000 samples or fewer; the two-channel metrics only when both sides have two channels.
std::map<std::string, double> score(const std::vector<std::vector<float>>& ref,
                                    const std::vector<std::vector<float>>& test);
// A trial name split at its first "_" after any leading ones: the class and, when not empty,
// the rest.
std::pair<std::string, std::optional<std::string>> splitTrial(const std::string& trial);
// A test file name that stays inside its trial folder: relative, without a ".." component.
bool staysInside(const std::string& file);

}  // namespace SepODAQ
