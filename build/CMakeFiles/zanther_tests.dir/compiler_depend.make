# Empty compiler generated dependencies file for zanther_tests.
# This may be replaced when dependencies are built.
