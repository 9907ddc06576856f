file(REMOVE_RECURSE
  "libzanther_core_legacy.a"
)
