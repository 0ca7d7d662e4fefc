# Run by CPack once it has built the package, before it moves the package to
# its folder: scenetrim.deb there, a link to it, names it whatever the version
# and the architecture in its own name, so that a command can give one name
# for every build.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${package}" NAME)
  file(CREATE_LINK "${name}" "${CPACK_PACKAGE_DIRECTORY}/scenetrim.deb" SYMBOLIC)
endforeach()
