
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/main/channels/error_text.cpp" "CMakeFiles/zanther_core_legacy.dir/channels/error_text.cpp.o" "gcc" "CMakeFiles/zanther_core_legacy.dir/channels/error_text.cpp.o.d"
  "/work/main/platform/clock.cpp" "CMakeFiles/zanther_core_legacy.dir/platform/clock.cpp.o" "gcc" "CMakeFiles/zanther_core_legacy.dir/platform/clock.cpp.o.d"
  "/work/main/platform/errors.cpp" "CMakeFiles/zanther_core_legacy.dir/platform/errors.cpp.o" "gcc" "CMakeFiles/zanther_core_legacy.dir/platform/errors.cpp.o.d"
  "/work/main/platform/files.cpp" "CMakeFiles/zanther_core_legacy.dir/platform/files.cpp.o" "gcc" "CMakeFiles/zanther_core_legacy.dir/platform/files.cpp.o.d"
  "/work/main/platform/os_info.cpp" "CMakeFiles/zanther_core_legacy.dir/platform/os_info.cpp.o" "gcc" "CMakeFiles/zanther_core_legacy.dir/platform/os_info.cpp.o.d"
  "/work/main/platform/paths.cpp" "CMakeFiles/zanther_core_legacy.dir/platform/paths.cpp.o" "gcc" "CMakeFiles/zanther_core_legacy.dir/platform/paths.cpp.o.d"
  "/work/main/platform/process.cpp" "CMakeFiles/zanther_core_legacy.dir/platform/process.cpp.o" "gcc" "CMakeFiles/zanther_core_legacy.dir/platform/process.cpp.o.d"
  "/work/main/shell/helpers.cpp" "CMakeFiles/zanther_core_legacy.dir/shell/helpers.cpp.o" "gcc" "CMakeFiles/zanther_core_legacy.dir/shell/helpers.cpp.o.d"
  "/work/main/shell/log.cpp" "CMakeFiles/zanther_core_legacy.dir/shell/log.cpp.o" "gcc" "CMakeFiles/zanther_core_legacy.dir/shell/log.cpp.o.d"
  "/work/main/shell/settings.cpp" "CMakeFiles/zanther_core_legacy.dir/shell/settings.cpp.o" "gcc" "CMakeFiles/zanther_core_legacy.dir/shell/settings.cpp.o.d"
  "/work/main/shell/shell.cpp" "CMakeFiles/zanther_core_legacy.dir/shell/shell.cpp.o" "gcc" "CMakeFiles/zanther_core_legacy.dir/shell/shell.cpp.o.d"
  "/work/main/shell/text.cpp" "CMakeFiles/zanther_core_legacy.dir/shell/text.cpp.o" "gcc" "CMakeFiles/zanther_core_legacy.dir/shell/text.cpp.o.d"
  "/work/main/shell/timers.cpp" "CMakeFiles/zanther_core_legacy.dir/shell/timers.cpp.o" "gcc" "CMakeFiles/zanther_core_legacy.dir/shell/timers.cpp.o.d"
  "/work/main/shell/version.cpp" "CMakeFiles/zanther_core_legacy.dir/shell/version.cpp.o" "gcc" "CMakeFiles/zanther_core_legacy.dir/shell/version.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
