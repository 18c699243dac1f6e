# Run by `cmake --install`: writes the launcher's copy of the desktop entry, whose Exec names the
# installed program by its full path (the program folder's own copy cannot know where it lies).
# PackagingChecks.cmake refused a prefix this cannot quote before anything was copied.
set(program "${CMAKE_INSTALL_PREFIX}/${QV_PROGRAM_FOLDER}/quorvane")
if(program MATCHES "[^A-Za-z0-9/._+-]")
  set(QV_DESKTOP_EXEC "\"${program}\"")
else()
  set(QV_DESKTOP_EXEC "${program}")
endif()
set(entry "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications/com.mirtoll.quorvane.desktop")
message(STATUS "Installing: ${entry}")
configure_file("${QV_DESKTOP_TEMPLATE}" "${entry}" @ONLY)
