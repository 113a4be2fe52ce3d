# Read by CTest before it runs any test (TEST_INCLUDE_FILES of the top-level directory). The
# Python harness modules are imported from the source tree: no test writes their byte-code
# caches there.
set(ENV{PYTHONDONTWRITEBYTECODE} 1)
