# The desktop window (FLTK). Included by this directory's CMakeLists.txt;
# when the target qs_window exists, queueserver links it and shows the
# window unless run headless.
if(NOT QS_BUILD_WINDOW)
  return()
endif()

# The pixel-free part: the port text, the button's states, text conversion.
# It needs no display library, so its tests run everywhere.
add_library(qs_window_logic STATIC
  ${CMAKE_CURRENT_LIST_DIR}/text_to_int.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_logic.cpp)
qs_add_test(window_test
  ${CMAKE_CURRENT_LIST_DIR}/text_to_int_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_logic_test.cpp
  LIBS qs_window_logic)

# Only the core library is used: no OpenGL, forms or images, which a
# minimal install of the FLTK package does not bring. (FLTK's own CMake
# files still insist that its designer program, fluid, is installed.)
set(FLTK_SKIP_FLUID TRUE)
set(FLTK_SKIP_OPENGL TRUE)
set(FLTK_SKIP_FORMS TRUE)
set(FLTK_SKIP_IMAGES TRUE)
find_package(FLTK QUIET)
find_package(X11 QUIET)
find_package(Fontconfig QUIET)
if(NOT FLTK_FOUND OR NOT X11_FOUND OR NOT Fontconfig_FOUND)
  message(FATAL_ERROR "The window needs FLTK, X11 and fontconfig (scripts/install-deps.sh "
                      "installs them); configure with -DQS_BUILD_WINDOW=OFF to build without it.")
endif()
if(TARGET fltk)
  set(QS_FLTK_LIBRARY fltk)  # only the core library, not images/forms/gl
else()
  set(QS_FLTK_LIBRARY ${FLTK_BASE_LIBRARY})
endif()

add_library(qs_window STATIC ${CMAKE_CURRENT_LIST_DIR}/window.cpp)
target_link_libraries(qs_window PUBLIC qs_window_logic ${QS_FLTK_LIBRARY}
  X11::X11 Fontconfig::Fontconfig)
if(TARGET qs_app)
  target_link_libraries(qs_window PUBLIC qs_app)  # the Start button's App
endif()

# The whole program under a virtual display. Needs the program target, so
# it is added only once that exists.
if(TARGET queueserver)
  add_test(NAME window_e2e
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/window_e2e.sh
            $<TARGET_FILE:queueserver> ${CMAKE_BINARY_DIR})
  # 77: a tool it needs (xvfb-run, xdotool, ...) is not installed.
  set_tests_properties(window_e2e PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
endif()
