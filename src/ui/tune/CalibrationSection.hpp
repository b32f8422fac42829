#pragma once
// The Tune inspector's calibration section: when the array was last calibrated with the
// microphone and whether that is still fresh, how it was measured, each speaker's measured
// arrival (with the jitter margin a node's chirp carried), and the note about the soundbar's
// sound mode. It only reads; the calibration records are not observable, so the section reads
// them again whenever it redraws for the store changes it follows. GUI thread.
#include <QWidget>
#include <string>
#include <vector>

#include "store/rules/AppStoreRules.hpp"
#include "ui/kit/UiContext.hpp"

class ElidedText;
class KitText;
class QVBoxLayout;
class WrappingText;

class CalibrationSection final : public QWidget {
 public:
  // `locale` is the ICU locale of the date (empty: the process's).
  explicit CalibrationSection(UiContext& context, std::string locale = {}, QWidget* parent = nullptr);

  void refresh();

  WrappingText* neverText() const { return never_; }
  QWidget* dateRow() const { return dateRow_; }
  KitText* dateText() const { return date_; }
  KitText* freshness() const { return freshness_; }
  ElidedText* sourceLine() const { return source_; }
  // The arrival rows now shown: the name and the arrival text (its tooltip the help).
  struct ArrivalRowView {
    ElidedText* name;
    KitText* arrival;
  };
  const std::vector<ArrivalRowView>& arrivalRows() const { return arrivals_; }
  WrappingText* soundModeNote() const { return note_; }

 private:
  void showArrivals(const std::vector<AppStoreRules::CalArrivalRow>& rows);

  UiContext& context_;
  std::string locale_;
  WrappingText* never_;
  QWidget* dateRow_;
  KitText* date_;
  KitText* freshness_;
  ElidedText* source_;
  QWidget* arrivalBox_;
  QVBoxLayout* arrivalLayout_;
  std::vector<ArrivalRowView> arrivals_;
  std::vector<AppStoreRules::CalArrivalRow> shownRows_;
  WrappingText* note_;
};
