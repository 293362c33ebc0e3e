# Sealed file content and the files API (included from protocol/).

# Chunk sealing: pure, no store and no node.
zarnu_library(zarnu_files_sealing
  SOURCES src/client/files/sealing.cpp
  DEPS zarnu_common PkgConfig::SODIUM)

zarnu_unit_test(files_sealing_tests
  SOURCES tests/client/files/sealing_test.cpp
  DEPS zarnu_files_sealing)
