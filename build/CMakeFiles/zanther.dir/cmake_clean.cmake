file(REMOVE_RECURSE
  "CMakeFiles/zanther.dir/shell/main.cpp.o"
  "CMakeFiles/zanther.dir/shell/main.cpp.o.d"
  "zanther"
  "zanther.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/zanther.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
