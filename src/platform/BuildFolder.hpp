#pragma once
// Whether this program runs from the folder it was built in. Paths.cpp answers it: the build
// folder's name is compiled into that file alone (as is the resource folder it picks from it).
// Any thread.

namespace Paths {

// True when the running executable lies inside the build folder (a developer's or the test
// suite's build, not an installed or copied program).
bool runsFromBuildDir();

}  // namespace Paths
