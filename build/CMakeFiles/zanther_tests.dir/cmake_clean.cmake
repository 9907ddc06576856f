file(REMOVE_RECURSE
  "CMakeFiles/zanther_tests.dir/tests/platform/platform_test.cpp.o"
  "CMakeFiles/zanther_tests.dir/tests/platform/platform_test.cpp.o.d"
  "CMakeFiles/zanther_tests.dir/tests/shell/helpers_test.cpp.o"
  "CMakeFiles/zanther_tests.dir/tests/shell/helpers_test.cpp.o.d"
  "CMakeFiles/zanther_tests.dir/tests/shell/log_test.cpp.o"
  "CMakeFiles/zanther_tests.dir/tests/shell/log_test.cpp.o.d"
  "CMakeFiles/zanther_tests.dir/tests/support/test_support.cpp.o"
  "CMakeFiles/zanther_tests.dir/tests/support/test_support.cpp.o.d"
  "zanther_tests"
  "zanther_tests.pdb"
  "zanther_tests[1]_tests.cmake"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/zanther_tests.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
