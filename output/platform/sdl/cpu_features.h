// What the processor offers beyond what the compiler targets, asked once at run time, for the
// surface compositor's pixel loops.
#pragma once

namespace kavlo::output::sdl {

// True when the processor runs AVX2 (x86-64 with GCC or Clang; false elsewhere).
inline bool hasAvx2() {
#if defined(__GNUC__) && defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("avx2") != 0;
  return has;
#else
  return false;
#endif
}

}  // namespace kavlo::output::sdl
