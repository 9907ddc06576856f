file(REMOVE_RECURSE
  "CMakeFiles/zanther-legacy.dir/shell/main.cpp.o"
  "CMakeFiles/zanther-legacy.dir/shell/main.cpp.o.d"
  "zanther-legacy"
  "zanther-legacy.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/zanther-legacy.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
