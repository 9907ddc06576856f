# Empty dependencies file for zanther_core.
# This may be replaced when dependencies are built.
