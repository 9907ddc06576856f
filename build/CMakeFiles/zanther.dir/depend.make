# Empty dependencies file for zanther.
# This may be replaced when dependencies are built.
