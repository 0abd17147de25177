#pragma once

namespace korvex::legacy {

// A refusal of the utility classes: a fixed text the boundary raises as a bare ValueError.
struct UsageError {
  const char* message;
};

}  // namespace korvex::legacy
