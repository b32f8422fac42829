#pragma once
// AggregateSelfTest: builds a real array device over the built-in speakers (else the first
// output) and the tap on the process's audio system, checks it (visible, channel count, rate, IO
// cycles arrive), removes it and reports every step; the last line is "AGG_TEST: PASS" or
// "AGG_TEST: FAIL". The AGG_TEST launch mode prints it. Main thread; takes up to a few seconds.
#include <memory>
#include <string>

class AudioSystem;

namespace AggregateSelfTest {

std::string run();
std::string run(const std::shared_ptr<AudioSystem>& system);

}  // namespace AggregateSelfTest
