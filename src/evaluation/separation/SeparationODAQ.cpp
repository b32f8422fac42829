/*
 * Measures how closely computed audio metrics track listener scores and prints the result as a
 * table. report() drives the work in a fixed order: it gathers ratings from the XML files, derives
 * the set of trials from them, looks up licences, locates trial folders, scores the remaining
 * conditions and correlates them per class. The licence lookup comes before any audio is opened,
 * and a failed lookup ends the run. Raw listener scores travel with each row to the end and are
 * averaged only when a metric is correlated. A condition that can't be used is counted and passed
 * over.
 */
#include "evaluation/separation/SeparationODAQ.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "evaluation/metrics/Harness.hpp"
#include "evaluation/metrics/Peaq2f.hpp"
#include "evaluation/corpus/SeparationCorpus.hpp"
#include "evaluation/separation/SeparationEval.hpp"
#include "evaluation/corpus/SeparationMetrics.hpp"
#include "platform/DatasetFiles.hpp"
#include "platform/ReportText.hpp"
#include "platform/Text.hpp"
#include "platform/text/TextUnicode.hpp"
#include "platform/text/XmlStartTags.hpp"

namespace SepODAQ {

namespace {

// The root counts as depth 0 in the folder walks, so a limit of 6 still lists folders six levels
// beneath it.
constexpr int kMaxResultDepth = 6;
constexpr int kMaxLicenceDepth = 3;
constexpr int kMaxTrialDepth = 6;
constexpr double kReadLimitSeconds = 600;
constexpr size_t kShortestScored = 48000;
// Sixteen columns wide, like a filled cell such as "+0.95 (+0.94)" with its three trailing spaces,
// and like a header name padded to 15 plus one separator. Change all three together or the table
// loses its alignment.
const char* const kDashCell = "     \u2014          ";

// An empty part counts as not found, whereas std::string::find would report it at position 0 of
// any text.
bool contains(const std::string& text, const std::string& part) {
  return !part.empty() && text.find(part) != std::string::npos;
}

std::string lower(const std::string& text) { return Text::lowercased(text); }

// The start-tag handler of the result files: the current trial and listener of one file, and
// the rows of every file.
class ResultParser {
 public:
  // Clears only the per-file state, so a testFile that precedes the first trial of a new file
  // isn't credited to the last trial of the previous one. Rows and listener names keep
  // accumulating across files.
  void beginFile() {
    trial_.clear();
    subject_.clear();
  }

  // Only start tags arrive, so nesting is inferred from order: a testFile belongs to the latest
  // trial tag seen. A trial without a trialName empties that state, and the testFile tags after it
  // are dropped until a named trial begins.
  void onStart(const std::string& name, const XmlStartTags::Attributes& attributes) {
    auto attribute = [&attributes](const char* key) -> const std::string* {
      for (const auto& [k, v] : attributes)
        if (k == key) return &v;
      return nullptr;
    };
    if (name == "info") {
      const std::string* s = attribute("subjectName");
      subject_ = s ? *s : std::string();
      if (!subject_.empty()) subjects_.insert(subject_);
    } else if (name == "trial") {
      const std::string* t = attribute("trialName");
      trial_ = t ? *t : std::string();
    } else if (name == "testFile") {
      if (trial_.empty()) return;
      const std::string* file = attribute("fileName");
      const std::string* scoreText = attribute("score");
      if (!file || !scoreText) return;
      const std::optional<double> value = DatasetFiles::number(*scoreText);
      if (!value) return;
      // Creates the row on the first rating and finds it again for later listeners, whichever file
      // they come from. This happens only after the score has parsed, so a stored row has at least
      // one score and its mean can be divided by the count.
      Row& row = rows_[trial_ + "|" + *file];
      if (row.scores.empty() && row.trial.empty() && row.file.empty()) {
        row.trial = trial_;
        row.file = *file;
      }
      row.scores.push_back(*value);
    }
  }

  size_t ratingCount() const {
    size_t n = 0;
    for (const auto& [key, row] : rows_) n += row.scores.size();
    return n;
  }

  std::vector<Row> rows() const {
    std::vector<Row> out;
    for (const auto& [key, row] : rows_) out.push_back(row);
    // The map's joined keys don't give this order: "AB|x" sorts before "A|x" because "B" precedes
    // "|", while comparing trial first puts "A" ahead of "AB".
    std::sort(out.begin(), out.end(),
              [](const Row& a, const Row& b) { return std::tie(a.trial, a.file) < std::tie(b.trial, b.file); });
    return out;
  }

  int listeners() const { return int(subjects_.size()); }

 private:
  std::string trial_;
  std::string subject_;
  std::map<std::string, Row> rows_;
  std::set<std::string> subjects_;
};

void collectResultFiles(const std::string& folder, int depth, std::vector<std::string>& out) {
  for (const auto& e : DatasetFiles::list(folder)) {
    if (e.isFolder) {
      if (depth + 1 <= kMaxResultDepth) collectResultFiles(e.path, depth + 1, out);
    } else if (lower(e.name).ends_with(".xml")) {
      out.push_back(e.path);
    }
  }
}

std::optional<std::string> readBytes(const std::string& path) {
  std::error_code ec;
  // On some platforms a directory opens as a stream without an error, so a folder is ruled out
  // first. The error_code overload keeps a failed query from throwing.
  if (std::filesystem::is_directory(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::optional<std::string> findLicenceTable(const std::string& folder, int depth) {
  const auto entries = DatasetFiles::list(folder);
  // Checks every entry of this folder before descending, so a match here wins over one nested
  // below it. Among subfolders, the first in listing order that yields a match ends the search.
  for (const auto& e : entries)
    if (contains(lower(e.name), "detailed_license")) return e.path;
  if (depth >= kMaxLicenceDepth) return std::nullopt;
  for (const auto& e : entries) {
    if (!e.isFolder) continue;
    if (auto found = findLicenceTable(e.path, depth + 1)) return found;
  }
  return std::nullopt;
}

void findTrialFolders(const std::string& folder, int depth, const std::set<std::string>& trials,
                      std::map<std::string, std::string>& out) {
  const auto entries = DatasetFiles::list(folder);
  const std::string name = std::filesystem::path(folder).filename().string();
  // The first qualifying folder is kept. One with the right name but no reference entry is
  // ignored, which leaves the trial open for a later folder of the same name.
  if (trials.count(name) && !out.count(name)) {
    for (const auto& e : entries) {
      if (contains(lower(e.name), "reference")) {
        out[name] = folder;
        break;
      }
    }
  }
  if (depth >= kMaxTrialDepth) return;
  for (const auto& e : entries)
    if (e.isFolder) findTrialFolders(e.path, depth + 1, trials, out);
}

std::string joinPath(const std::string& folder, const std::string& name) { return folder + "/" + name; }

}  // namespace

// "DE_item_2" gives "DE" and "item_2", and "__DE_x" gives "DE" and "x". "DE_" and "DE" both give
// "DE" with no rest, and a name made only of underscores gives an empty class.
std::pair<std::string, std::optional<std::string>> splitTrial(const std::string& trial) {
  size_t start = trial.find_first_not_of('_');
  if (start == std::string::npos) return {"", std::nullopt};
  const size_t cut = trial.find('_', start);
  if (cut == std::string::npos) return {trial.substr(start), std::nullopt};
  std::string rest = trial.substr(cut + 1);
  if (rest.empty()) return {trial.substr(start, cut - start), std::nullopt};
  return {trial.substr(start, cut - start), rest};
}

bool staysInside(const std::string& file) {
  const std::filesystem::path p(file);
  // The leading slash is tested separately because on Windows a path such as "/x" has no drive and
  // so isn't absolute to std::filesystem.
  if (file.empty() || p.is_absolute() || file.front() == '/') return false;
  for (const auto& part : p)
    if (part == "..") return false;
  return true;
}

Ratings ratings(const std::string& root) {
  std::vector<std::string> files;
  collectResultFiles(root, 0, files);
  ResultParser parser;
  Ratings out;
  for (const auto& path : files) {
    const std::optional<std::string> bytes = readBytes(path);
    if (!bytes) continue;
    // Comparing the total before and after parsing counts only files that contributed a rating;
    // XML without a usable score leaves it unchanged.
    const size_t before = parser.ratingCount();
    parser.beginFile();
    XmlStartTags::read(*bytes, [&parser](const std::string& name, const XmlStartTags::Attributes& a) {
      parser.onStart(name, a);
    });
    if (parser.ratingCount() > before) ++out.xmlFiles;
  }
  out.rows = parser.rows();
  out.listeners = parser.listeners();
  return out;
}

// An empty result and an empty exclusion set mean different things to report(): the first makes it
// refuse, the second lets every trial through.
std::optional<Exclusions> ncExclusions(const std::string& root, const std::set<std::string>& trials) {
  const std::optional<std::string> table = findLicenceTable(root, 0);
  if (!table) return std::nullopt;
  const std::optional<std::string> text = DatasetFiles::readText(*table);
  if (!text) return std::nullopt;
  std::vector<std::string> nc;
  for (const auto& line : DatasetFiles::lines(*text)) {
    if (line.empty()) continue;
    const std::string l = lower(line);
    for (const char* mark : {"by-nc", "nc-sa", "nc-nd", "noncommercial", "non-commercial"}) {
      if (contains(l, mark)) {
        nc.push_back(l);
        break;
      }
    }
  }
  Exclusions out;
  out.file = *table;
  for (const auto& t : trials) {
    const auto [cls, item] = splitTrial(t);
    // Both sides of the match are lowercased. For a trial "LP_Song1" a NonCommercial line excludes
    // it if it contains "song1" or "lp_song1", so the table may list items with or without the
    // class prefix.
    const std::string key = lower(item ? *item : t);
    const std::string whole = lower(t);
    for (const auto& line : nc) {
      if (contains(line, key) || contains(line, whole)) {
        out.excluded.insert(t);
        break;
      }
    }
  }
  return out;
}

std::map<std::string, std::string> trialFolders(const std::string& root, const std::set<std::string>& trials) {
  std::map<std::string, std::string> out;
  findTrialFolders(root, 0, trials, out);
  return out;
}

std::map<std::string, double> score(const std::vector<std::vector<float>>& ref,
                                    const std::vector<std::vector<float>>& test) {
  std::map<std::string, double> out;
  if (ref.empty() || test.empty()) return out;
  // Takes the shortest channel of either side, and both signals are cut to it so that they compare
  // sample for sample. A single empty channel therefore makes n zero and nothing is scored.
  size_t n = std::numeric_limits<size_t>::max();
  for (const auto* side : {&ref, &test})
    for (const auto& ch : *side) n = std::min(n, ch.size());
  if (n <= kShortestScored) return out;
  auto cut = [n](const std::vector<std::vector<float>>& x) {
    std::vector<std::vector<float>> y;
    for (const auto& ch : x) y.emplace_back(ch.begin(), ch.begin() + std::ptrdiff_t(n));
    return y;
  };
  const auto R = cut(ref);
  const auto T = cut(test);
  const std::vector<float> rm = SepCorpus::monoDownmix(R);
  const std::vector<float> tm = SepCorpus::monoDownmix(T);
  out["dKurtPI"] = Harness::deltaKurtPI(Harness::stft(rm), Harness::stft(tm), 48000);
  out["colour"] = Harness::colourationDB(rm, tm);
  // With a mono side these keys stay absent instead of holding a placeholder, and report() leaves
  // the condition out of those columns only.
  if (R.size() >= 2 && T.size() >= 2) {
    out["DLD"] = Harness::dld(R[0], R[1], T[0], T[1]);
    const Harness::CueDeviation cue = Harness::cueDeviation(R[0], R[1], T[0], T[1]);
    out["ILDdev"] = cue.ildDev;
    out["ICdev"] = cue.icDev;
  }
  out["2f-MMS"] = Peaq2f::score(R, T).mms;
  return out;
}

std::string report(const std::string& root) {
  std::vector<std::string> lines;
  const ReportLinePrinter p = SepEval::printer(lines);
  p("ODAQ VALIDATION \u2014 harness metrics and the 2f-model vs ODAQ MUSHRA means, per class");
  p("root: " + root);
  const Ratings R = ratings(root);
  p("ratings: " + std::to_string(R.rows.size()) + " (trial, file) pairs from " + std::to_string(R.xmlFiles) +
    " result files, " + std::to_string(R.listeners) + " listener names");
  if (R.rows.empty()) {
    p("no MUSHRA result XML found under the root \u2014 nothing to validate");
    return "";
  }
  std::set<std::string> trials;
  for (const auto& row : R.rows) trials.insert(row.trial);
  const std::optional<Exclusions> nc = ncExclusions(root, trials);
  // The empty text is returned here, after an empty search and after a full run alike, so the
  // printed lines are what tells the outcomes apart.
  if (!nc) {
    p("REFUSED: no _detailed_license.csv found \u2014 per-file licences unknown; ODAQ mixes CC BY, CC BY-NC and CC0, "
      "and NonCommercial items must be excluded");
    return "";
  }
  const std::map<std::string, std::string> folders = trialFolders(root, trials);

  // Conditions: every rated test file against its trial's reference.
  int skipped = 0;
  std::map<std::string, std::vector<std::vector<float>>> references;
  std::vector<Scored> scored;
  for (const auto& row : R.rows) {
    const std::string f = lower(row.file);
    // These are left out by design and so don't add to skipped, unlike the cases below. The test
    // is on the lowercased file name.
    if (contains(f, "reference") || contains(f, "lp35") || contains(f, "lp70")) continue;
    if (nc->excluded.count(row.trial)) {
      ++skipped;
      continue;
    }
    const auto folder = folders.find(row.trial);
    if (folder == folders.end()) {
      ++skipped;
      continue;
    }
    // Each trial's reference is decoded once and reused by its other rows. With several matching
    // entries the last listed is used. A failed read stores nothing, so the next row of that trial
    // tries again and is skipped as well if it fails.
    if (!references.count(row.trial)) {
      std::string last;
      for (const auto& e : DatasetFiles::list(folder->second))
        if (contains(lower(e.name), "reference")) last = e.name;
      if (!last.empty()) {
        if (auto ref = SepCorpus::readAudio(joinPath(folder->second, last), kReadLimitSeconds))
          references[row.trial] = std::move(*ref);
      }
    }
    const auto ref = references.find(row.trial);
    if (ref == references.end()) {
      ++skipped;
      continue;
    }
    // The name comes from a result file: only names that stay inside the trial folder are opened.
    if (!staysInside(row.file)) {
      ++skipped;
      continue;
    }
    const auto test = SepCorpus::readAudio(joinPath(folder->second, row.file), kReadLimitSeconds);
    if (!test) {
      ++skipped;
      continue;
    }
    // A pair too short to score is still added, with no metrics. It counts as scored and in its
    // class's n, but adds no point to a correlation.
    scored.push_back({row, score(ref->second, *test)});
  }

  std::string licence = "licence table: " + nc->file + "; NonCommercial trials excluded: " +
                        std::to_string(nc->excluded.size()) + " of " + std::to_string(trials.size());
  if (!nc->excluded.empty()) {
    std::string names;
    for (const auto& t : nc->excluded) names += (names.empty() ? "" : ", ") + t;
    licence += " (" + names + ")";
  }
  p(licence);
  p("conditions scored: " + std::to_string(scored.size()) + " (anchors and references excluded; " +
    std::to_string(skipped) + " skipped for licence, missing folder or unreadable audio)");
  p("");
  p("Pearson r (Spearman \u03c1) of metric vs mean MUSHRA; n = conditions in the class. Higher "
    "\u0394kurt/DLD/ILDdev/ICdev/colour mean WORSE, so a working metric correlates NEGATIVELY; 2f-MMS is a MUSHRA "
    "estimate and should correlate positively");
  std::string header = "class   n   ";
  for (size_t m = 0; m < metricNames.size(); ++m) header += (m ? " " : "") + Text::padRight(metricNames[m], 15);
  p(header);

  std::set<std::string> classSet;
  for (const auto& s : scored) classSet.insert(splitTrial(s.row.trial).first);
  std::vector<std::string> classes(classSet.begin(), classSet.end());
  classes.push_back("ALL");
  std::vector<double> zSum(metricNames.size(), 0.0);
  std::vector<int> zCount(metricNames.size(), 0);
  for (const auto& cls : classes) {
    const bool all = cls == "ALL";
    // Holds pointers into scored, which must not grow or be reordered while the table is built.
    std::vector<const Scored*> members;
    for (const auto& s : scored)
      if (all || splitTrial(s.row.trial).first == cls) members.push_back(&s);
    std::string line = Text::padRight(Text::truncate(cls, 6), 6) + ReportText::format("%3d   ", int(members.size()));
    for (size_t m = 0; m < metricNames.size(); ++m) {
      std::vector<double> x, y;
      for (const Scored* s : members) {
        const auto it = s->metrics.find(metricNames[m]);
        if (it == s->metrics.end() || !std::isfinite(it->second)) continue;
        double mean = 0;
        for (double v : s->row.scores) mean += v;
        mean /= double(s->row.scores.size());
        if (!std::isfinite(mean)) continue;
        x.push_back(it->second);
        y.push_back(mean);
      }
      // Two points lie on a line, so their correlation would be +1 or -1 whatever the metric; a
      // figure needs at least three.
      if (x.size() < 3) {
        line += kDashCell;
        continue;
      }
      const double r = SepMetrics::pearson(x, y);
      const double rho = SepMetrics::spearman(x, y);
      line += ReportText::format("%+.2f (%+.2f)   ", r, rho);
      if (!all && std::isfinite(r)) {
        // The magnitude is used so that metrics that fall with quality aggregate like those that
        // rise. The cap keeps atanh finite when r is exactly 1 or -1. The ALL row is left out
        // because it would count each condition twice.
        zSum[m] += std::atanh(std::min(std::fabs(r), 0.999999));
        zCount[m] += 1;
      }
    }
    p(line);
  }
  std::string agg = "AGG (tanh of mean Fisher z of |r| over classes, the ODAQ benchmark's aggregate): ";
  for (size_t m = 0; m < metricNames.size(); ++m) {
    // For classes with |r| of 0.6 and 0.9, the z values 0.693 and 1.472 average 1.083, and tanh
    // gives 0.79 where a plain mean gives 0.75. A metric without any usable class shows NaN.
    const double a = zCount[m] >= 1 ? std::tanh(zSum[m] / zCount[m]) : std::numeric_limits<double>::quiet_NaN();
    agg += (m ? ", " : "") + metricNames[m] + ReportText::format(" %.2f", a);
  }
  p(agg);
  p("published 2f-model Pearson on ODAQ (benchmark README, 42 listeners, all items incl. NC): DE 0.64, LP 0.96, "
    "PE 0.95, SH 0.94, TM 0.69, UN 0.73, AGG 0.87");
  return "";
}

}  // namespace SepODAQ
