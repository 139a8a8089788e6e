# The equaliser's IO path runs in real time: optimised in every build. Without contraction into
# fused multiply-adds, every build of it gives the same bits as the plain per-sample loop.
set_source_files_properties(
  ${CMAKE_CURRENT_SOURCE_DIR}/audio/EqKernel.cpp
  PROPERTIES COMPILE_OPTIONS "-O3;-ffp-contract=off")
set_source_files_properties(
  ${CMAKE_CURRENT_SOURCE_DIR}/audio/EqIOProcessor.cpp
  PROPERTIES COMPILE_OPTIONS "-O2;-ffp-contract=off")
