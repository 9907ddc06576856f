file(REMOVE_RECURSE
  "CMakeFiles/zanther_tests_legacy.dir/tests/platform/platform_test.cpp.o"
  "CMakeFiles/zanther_tests_legacy.dir/tests/platform/platform_test.cpp.o.d"
  "CMakeFiles/zanther_tests_legacy.dir/tests/shell/helpers_test.cpp.o"
  "CMakeFiles/zanther_tests_legacy.dir/tests/shell/helpers_test.cpp.o.d"
  "CMakeFiles/zanther_tests_legacy.dir/tests/shell/log_test.cpp.o"
  "CMakeFiles/zanther_tests_legacy.dir/tests/shell/log_test.cpp.o.d"
  "CMakeFiles/zanther_tests_legacy.dir/tests/support/test_support.cpp.o"
  "CMakeFiles/zanther_tests_legacy.dir/tests/support/test_support.cpp.o.d"
  "zanther_tests_legacy"
  "zanther_tests_legacy.pdb"
  "zanther_tests_legacy[1]_tests.cmake"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/zanther_tests_legacy.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
