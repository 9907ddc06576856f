# Empty dependencies file for zanther-legacy.
# This may be replaced when dependencies are built.
