file(REMOVE_RECURSE
  "CMakeFiles/zanther_core_legacy.dir/channels/error_text.cpp.o"
  "CMakeFiles/zanther_core_legacy.dir/channels/error_text.cpp.o.d"
  "CMakeFiles/zanther_core_legacy.dir/platform/clock.cpp.o"
  "CMakeFiles/zanther_core_legacy.dir/platform/clock.cpp.o.d"
  "CMakeFiles/zanther_core_legacy.dir/platform/errors.cpp.o"
  "CMakeFiles/zanther_core_legacy.dir/platform/errors.cpp.o.d"
  "CMakeFiles/zanther_core_legacy.dir/platform/files.cpp.o"
  "CMakeFiles/zanther_core_legacy.dir/platform/files.cpp.o.d"
  "CMakeFiles/zanther_core_legacy.dir/platform/os_info.cpp.o"
  "CMakeFiles/zanther_core_legacy.dir/platform/os_info.cpp.o.d"
  "CMakeFiles/zanther_core_legacy.dir/platform/paths.cpp.o"
  "CMakeFiles/zanther_core_legacy.dir/platform/paths.cpp.o.d"
  "CMakeFiles/zanther_core_legacy.dir/platform/process.cpp.o"
  "CMakeFiles/zanther_core_legacy.dir/platform/process.cpp.o.d"
  "CMakeFiles/zanther_core_legacy.dir/shell/helpers.cpp.o"
  "CMakeFiles/zanther_core_legacy.dir/shell/helpers.cpp.o.d"
  "CMakeFiles/zanther_core_legacy.dir/shell/log.cpp.o"
  "CMakeFiles/zanther_core_legacy.dir/shell/log.cpp.o.d"
  "CMakeFiles/zanther_core_legacy.dir/shell/settings.cpp.o"
  "CMakeFiles/zanther_core_legacy.dir/shell/settings.cpp.o.d"
  "CMakeFiles/zanther_core_legacy.dir/shell/shell.cpp.o"
  "CMakeFiles/zanther_core_legacy.dir/shell/shell.cpp.o.d"
  "CMakeFiles/zanther_core_legacy.dir/shell/text.cpp.o"
  "CMakeFiles/zanther_core_legacy.dir/shell/text.cpp.o.d"
  "CMakeFiles/zanther_core_legacy.dir/shell/timers.cpp.o"
  "CMakeFiles/zanther_core_legacy.dir/shell/timers.cpp.o.d"
  "CMakeFiles/zanther_core_legacy.dir/shell/version.cpp.o"
  "CMakeFiles/zanther_core_legacy.dir/shell/version.cpp.o.d"
  "libzanther_core_legacy.a"
  "libzanther_core_legacy.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/zanther_core_legacy.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
