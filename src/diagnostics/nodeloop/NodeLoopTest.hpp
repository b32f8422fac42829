#pragma once
// diagnostics/nodeloop: NODE_LOOP_TEST, the closed loop of real senders and node programs, with its
// configuration, pacer, process census and report.
//
// NodeLoopTest: the closed-loop network-node instrument (launch mode NODE_LOOP_TEST). It runs
// the production node senders and status pollers against receiver shells at IPv4 literals (our
// quillary-node program), with a pacer thread in place of the render thread and a lifecycle
// tick in place of the store: it acquires every shell, starts the streams, waits for each node
// to play clock-locked (mode 2), optionally installs a key late or moves a stream, settles,
// holds and measures, and ends with one RESULT line. Every line goes to standard output the
// moment it is known. Configuration: the NODE_LOOP_ variables (NodeLoopConfig.hpp).
//
// Runs synchronously on the launching thread; the senders' threads or hub, the pollers' and
// senders' queues and the pacer run beside it. Sets and always clears the node code's test
// hooks (multiplex, node list, key table).
#include <map>
#include <string>

namespace NodeLoopTest {

// The exit status: 0 pass, 1 fail, 2 configuration refused. Reads the process environment.
int run();
int run(const std::map<std::string, std::string>& env);

}  // namespace NodeLoopTest
