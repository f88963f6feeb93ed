# One INTERFACE target carries the warning and sanitizer flags for every target of the project.
add_library(corvane_warnings INTERFACE)
target_compile_options(corvane_warnings INTERFACE -Wall -Wextra)
if(CORVANE_WERROR)
  target_compile_options(corvane_warnings INTERFACE -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # The lock annotations (platform/thread_safety.h) are checked wherever clang builds; the beta
  # group adds the lock order (ACQUIRED_BEFORE / ACQUIRED_AFTER).
  target_compile_options(corvane_warnings INTERFACE -Wthread-safety -Wthread-safety-beta)
endif()
if(CORVANE_SANITIZE)
  target_compile_options(corvane_warnings INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(corvane_warnings INTERFACE -fsanitize=address,undefined)
endif()
if(CORVANE_TSAN)
  target_compile_options(corvane_warnings INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(corvane_warnings INTERFACE -fsanitize=thread)
endif()
if(CORVANE_FUZZ)
  target_compile_options(corvane_warnings INTERFACE -fsanitize=fuzzer-no-link)
endif()

# corvane_layer(<target> [FOLDERS <subfolders...>] DEPS <targets...> [LIBS <libraries...>])
# A static library made of every .cpp file in the calling folder and in the FOLDERS named (one
# concept a folder), not in other subfolders.
# Headers are included from the project root ("coap/endpoint/coap.h"), so a layer reaches another only
# through the targets it names in DEPS.
function(corvane_layer name)
  cmake_parse_arguments(L "" "" "DEPS;LIBS;FOLDERS" ${ARGN})
  set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(folder ${L_FOLDERS})
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.c)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${patterns})
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} PUBLIC ${L_DEPS} ${L_LIBS} PRIVATE corvane_warnings)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE ${L_DEPS} ${L_LIBS})
  endif()
endfunction()
