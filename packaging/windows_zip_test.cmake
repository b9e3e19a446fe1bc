# Test of cmake/windows-zip.cmake: makes the zip from a built clicker.exe,
# unpacks it and checks what a user finds inside.
#   cmake -DEXE=... -DPAIRING_SERVICE_URL=... -DWORK_DIR=... [-DSTRIP=... -DOBJDUMP=...]
#         -P windows_zip_test.cmake
cmake_minimum_required(VERSION 3.25)
set(zip ${WORK_DIR}/clicker-windows.zip)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
execute_process(
  COMMAND ${CMAKE_COMMAND} -DEXE=${EXE} -DSTRIP=${STRIP}
          -DPAIRING_SERVICE_URL=${PAIRING_SERVICE_URL} -DOUT=${zip}
          -P ${CMAKE_CURRENT_LIST_DIR}/../cmake/windows-zip.cmake
  COMMAND_ERROR_IS_FATAL ANY)

function(fail what)
  message(FATAL_ERROR "windows zip: ${what}")
endfunction()

# Exactly the two files, at the top of the archive.
set(unpacked ${WORK_DIR}/unpacked)
file(MAKE_DIRECTORY ${unpacked})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8 ${CMAKE_COMMAND} -E tar xf ${zip}
  WORKING_DIRECTORY ${unpacked} COMMAND_ERROR_IS_FATAL ANY)
file(GLOB entries RELATIVE ${unpacked} ${unpacked}/*)
list(SORT entries)
if(NOT entries STREQUAL "clicker.exe;使用说明.txt")
  fail("holds \"${entries}\", not clicker.exe and 使用说明.txt")
endif()

# The program is the Windows executable of this build, stripped.
file(READ ${unpacked}/clicker.exe magic LIMIT 2 HEX)
if(NOT magic STREQUAL "4d5a")  # "MZ"
  fail("clicker.exe is no Windows executable")
endif()
if(OBJDUMP)
  execute_process(COMMAND ${OBJDUMP} -h ${unpacked}/clicker.exe
                  OUTPUT_VARIABLE sections COMMAND_ERROR_IS_FATAL ANY)
  if(sections MATCHES "\\.debug_")
    fail("clicker.exe carries debug information")
  endif()
endif()

# The read-me: byte order mark, CRLF line ends only, the service address.
file(READ ${unpacked}/使用说明.txt readme_hex HEX)
if(NOT readme_hex MATCHES "^efbbbf")
  fail("使用说明.txt has no UTF-8 byte order mark")
endif()
string(REGEX REPLACE "0d0a" "" bare_hex "${readme_hex}")
if(bare_hex MATCHES "^(..)*0a" OR bare_hex MATCHES "^(..)*0d")
  fail("使用说明.txt has a line end other than CRLF")
endif()
file(READ ${unpacked}/使用说明.txt readme)
string(FIND "${readme}" "${PAIRING_SERVICE_URL}" at)
if(at EQUAL -1)
  fail("使用说明.txt does not name ${PAIRING_SERVICE_URL}")
endif()
foreach(step "1. 双击 clicker.exe" "2. 用手机扫描二维码" "3. 把演示软件")
  string(FIND "${readme}" "${step}" at)
  if(at EQUAL -1)
    fail("使用说明.txt lacks the step \"${step}\"")
  endif()
endforeach()

# Every entry name that is not plain ASCII carries the zip's UTF-8 flag (bit
# 11 of the general purpose flags in its central directory record), so that
# Windows shows 使用说明.txt rather than mojibake.
file(READ ${zip} zip_hex HEX)
string(REGEX MATCHALL "504b0102............" records "${zip_hex}")
set(flagged 0)
foreach(record IN LISTS records)
  # the flags are bytes 8 and 9 of the record, little-endian: bit 11 is bit 3
  # of byte 9
  string(SUBSTRING "${record}" 18 2 high_byte)
  math(EXPR utf8 "(0x${high_byte} >> 3) & 1")
  math(EXPR flagged "${flagged} + ${utf8}")
endforeach()
if(flagged LESS 1)
  fail("no entry name is marked as UTF-8")
endif()
message(STATUS "windows zip: clicker.exe and 使用说明.txt, checked")
