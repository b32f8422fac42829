#pragma once
// The FACE_SMOKE launch mode: the TV face tried without audio hardware, a player or a node. It
// stops the application store's web remote, builds a sample store over the mock engine with a
// web remote of its own on TWK_REMOTE_PORT (41999 when absent or unreadable), seeds the canned
// track, prints where the face lives, runs the main loop for the asked seconds and ends with
// status 0. Main thread.
#include "app/LaunchDispatcher.hpp"

namespace FaceSmoke {

// Runs the mode and ends the process with status 0 after the run.
int run(const LaunchDispatcher::Context& context);

}  // namespace FaceSmoke
