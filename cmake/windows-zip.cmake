# Makes the Windows zip: clicker.exe and 使用说明.txt, a short read-me in
# Chinese naming the pairing service the program was built for.
#
#   cmake -DEXE=path/clicker.exe -DPAIRING_SERVICE_URL=URL -DOUT=path.zip
#         [-DSTRIP=x86_64-w64-mingw32-strip] -P cmake/windows-zip.cmake
#
# The read-me is UTF-8 with a byte order mark and CRLF line ends, which every
# Notepad reads as UTF-8 (without the mark, older ones guess the local code
# page). The entry names are stored as UTF-8 and marked so.
cmake_minimum_required(VERSION 3.25)
foreach(var EXE PAIRING_SERVICE_URL OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "windows-zip.cmake: -D${var}=... is missing")
  endif()
endforeach()

get_filename_component(out ${OUT} ABSOLUTE)
set(staging ${out}.files)
file(REMOVE_RECURSE ${staging} ${out})
file(MAKE_DIRECTORY ${staging})

file(COPY_FILE ${EXE} ${staging}/clicker.exe)
if(STRIP)
  execute_process(COMMAND ${STRIP} ${staging}/clicker.exe COMMAND_ERROR_IS_FATAL ANY)
endif()

set(readme 使用说明.txt)
file(READ ${CMAKE_CURRENT_LIST_DIR}/../packaging/windows/${readme}.in text)
string(ASCII 239 187 191 bom)
file(CONFIGURE OUTPUT ${staging}/${readme} CONTENT "${bom}${text}" @ONLY NEWLINE_STYLE CRLF)

# libarchive takes the names in the locale's encoding: a UTF-8 one, so that
# the Chinese name is stored as it is.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8
          ${CMAKE_COMMAND} -E tar cf ${out} --format=zip clicker.exe ${readme}
  WORKING_DIRECTORY ${staging} COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE ${staging})
message(STATUS "made ${out}")
