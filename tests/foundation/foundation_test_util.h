// Helpers shared by the foundation layers' tests.
#pragma once

#include <exception>
#include <string>

namespace foundationtest {

// The text of the exception that f() throws, or "(no exception)".
template <typename F>
std::string errorText(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

}  // namespace foundationtest
