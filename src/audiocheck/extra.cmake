# The analysis touches every sample of a whole file; even a debug build keeps it at speed.
set_source_files_properties(
  audiocheck/AnalysisAccumulator.cpp audiocheck/AudioAnalyzer.cpp audiocheck/FftwFramePower.cpp
  PROPERTIES COMPILE_OPTIONS "-O3")
