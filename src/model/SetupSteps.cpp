/*
 * Turns the setup facts into the sheet's rows, where the third step's text depends on the first
 * two being done.
 */
#include "model/SetupSteps.hpp"

namespace SetupSteps {

std::vector<Row> rows(const Facts& facts) {
  // Built ahead of the list because its text varies. The tap is checked before the microphone, so
  // with both missing the row names step 1, and done stays false until both are there.
  Row start{3, std::string(titles[2]), false, {}};
  if (!facts.tapPresent) {
    start.detail = "Install the tap first (step 1).";
  } else if (!facts.micAllowed) {
    start.detail = "Allow the microphone first (step 2).";
  } else {
    // One speaker leaves the step open while startDetail asks for another; two mark it done and
    // bring the text about pressing Start.
    start.done = facts.speakersAwake > 1;  // an array needs two or more speakers
    start.detail = startDetail(facts.speakersAwake);
  }
  return {
      Row{1, std::string(titles[0]), facts.tapPresent,
          "The tap, a PipeWire virtual sink, is how Quillary hears what your computer plays."},
      Row{2, std::string(titles[1]), facts.micAllowed, "The microphone times your speakers; without it nothing plays."},
      std::move(start),
  };
}

std::string startDetail(int speakersAwake) {
  if (speakersAwake == 0)
    return "No speaker found yet. Plug in or switch on a wired or USB speaker, or connect a Bluetooth one, and it "
           "appears here by itself.";
  if (speakersAwake == 1)
    return "1 speaker found. Quillary needs two or more to make an array; connect another and it appears here.";
  return std::to_string(speakersAwake) + " speakers found. Close Setup and press Start \u2014 they are arranged " +
         "for you; change a role any time in Tune. The demo walks a sound around " +
         "the room and starts the array if it is stopped.";
}

}  // namespace SetupSteps
