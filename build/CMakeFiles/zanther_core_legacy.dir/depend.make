# Empty dependencies file for zanther_core_legacy.
# This may be replaced when dependencies are built.
