file(REMOVE_RECURSE
  "CMakeFiles/zanther_core.dir/channels/error_text.cpp.o"
  "CMakeFiles/zanther_core.dir/channels/error_text.cpp.o.d"
  "CMakeFiles/zanther_core.dir/platform/clock.cpp.o"
  "CMakeFiles/zanther_core.dir/platform/clock.cpp.o.d"
  "CMakeFiles/zanther_core.dir/platform/errors.cpp.o"
  "CMakeFiles/zanther_core.dir/platform/errors.cpp.o.d"
  "CMakeFiles/zanther_core.dir/platform/files.cpp.o"
  "CMakeFiles/zanther_core.dir/platform/files.cpp.o.d"
  "CMakeFiles/zanther_core.dir/platform/os_info.cpp.o"
  "CMakeFiles/zanther_core.dir/platform/os_info.cpp.o.d"
  "CMakeFiles/zanther_core.dir/platform/paths.cpp.o"
  "CMakeFiles/zanther_core.dir/platform/paths.cpp.o.d"
  "CMakeFiles/zanther_core.dir/platform/process.cpp.o"
  "CMakeFiles/zanther_core.dir/platform/process.cpp.o.d"
  "CMakeFiles/zanther_core.dir/shell/helpers.cpp.o"
  "CMakeFiles/zanther_core.dir/shell/helpers.cpp.o.d"
  "CMakeFiles/zanther_core.dir/shell/log.cpp.o"
  "CMakeFiles/zanther_core.dir/shell/log.cpp.o.d"
  "CMakeFiles/zanther_core.dir/shell/settings.cpp.o"
  "CMakeFiles/zanther_core.dir/shell/settings.cpp.o.d"
  "CMakeFiles/zanther_core.dir/shell/shell.cpp.o"
  "CMakeFiles/zanther_core.dir/shell/shell.cpp.o.d"
  "CMakeFiles/zanther_core.dir/shell/text.cpp.o"
  "CMakeFiles/zanther_core.dir/shell/text.cpp.o.d"
  "CMakeFiles/zanther_core.dir/shell/timers.cpp.o"
  "CMakeFiles/zanther_core.dir/shell/timers.cpp.o.d"
  "CMakeFiles/zanther_core.dir/shell/version.cpp.o"
  "CMakeFiles/zanther_core.dir/shell/version.cpp.o.d"
  "libzanther_core.a"
  "libzanther_core.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/zanther_core.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
