# Warning flags of everything compiled here, host code and image kit alike (ZARVO_WARNINGS).
# Warnings are errors in tools/run-tests and in CI (ZARVO_WERROR=ON); a plain build only reports
# them, so that a compiler release with new warnings still builds the project.
option(ZARVO_WERROR "Treat compiler warnings as errors" OFF)
set(ZARVO_WARNINGS -Wall -Wextra)
if(ZARVO_WERROR)
  list(APPEND ZARVO_WARNINGS -Werror)
endif()
