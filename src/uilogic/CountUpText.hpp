#pragma once
// The text a counting-up number change shows on its way: the numbers in the text climb (or
// fall) through the whole numbers between the old text's and the new text's. Any thread.
#include <string>

namespace CountUpText {

// The text shown at progress 0 … 1 of the change from `from` to `to`. When both texts are the
// same apart from their digit runs (the same number of them, the same text between them), each
// digit run counts from its old value to its new one, rounded to a whole number ("4" → "8" at
// 0.5 reads "6"; "5.1.2" → "7.1.4" reads "6.1.3"). Otherwise the new text's numbers count up
// from 0. Progress 1 (or more) gives `to` exactly, 0 (or less) gives `from`.
std::string at(const std::string& from, const std::string& to, double progress);

}  // namespace CountUpText
