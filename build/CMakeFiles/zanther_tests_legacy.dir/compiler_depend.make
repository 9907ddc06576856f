# Empty compiler generated dependencies file for zanther_tests_legacy.
# This may be replaced when dependencies are built.
