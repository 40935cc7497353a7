# `cmake --build --preset windows --target package`: a zip with the program,
# the README with its docs/ and the licence texts of every library linked into it (gathered
# by scripts/windows-deps.sh from the sources and Debian's copyright records).
install(TARGETS vantrel-connect RUNTIME DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
# The README links these.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION docs)
install(DIRECTORY ${VANTREL_WINDOWS_DEPS_DIR}/licenses/ DESTINATION licenses)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME vantrel-connect)
set(CPACK_PACKAGE_FILE_NAME vantrel-connect-${PROJECT_VERSION}-win64)
include(CPack)
