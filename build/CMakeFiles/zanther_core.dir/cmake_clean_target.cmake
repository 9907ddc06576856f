file(REMOVE_RECURSE
  "libzanther_core.a"
)
