find_package(X11 REQUIRED)
add_library(fltk_images_iface INTERFACE)

if(VT_DRIVE_BUILD)
  # FLTK and the image libraries go into the program; the X11 family, Xft and
  # fontconfig are the PC's. Found in the target's own library folders, so
  # this also works when cross-compiling (fltk-config would name the host's).
  find_path(FLTK_INCLUDE_DIR FL/Fl.H REQUIRED)
  set(_fltk_static)
  foreach(_lib fltk_images fltk png jpeg z)
    find_library(VT_STATIC_${_lib} NAMES lib${_lib}.a REQUIRED)
    list(APPEND _fltk_static ${VT_STATIC_${_lib}})
  endforeach()
  set(_x11_shared)
  foreach(_lib Xrender Xcursor Xfixes Xext Xft fontconfig Xinerama X11)
    find_library(VT_SHARED_${_lib} NAMES ${_lib} REQUIRED)
    list(APPEND _x11_shared ${VT_SHARED_${_lib}})
  endforeach()
  target_include_directories(fltk_images_iface INTERFACE ${FLTK_INCLUDE_DIR})
  target_link_libraries(fltk_images_iface INTERFACE ${_fltk_static} ${_x11_shared} Threads::Threads
                        ${CMAKE_DL_LIBS} m)
  return()
endif()

# FLTK's own CMake package files on Debian point at files that are not shipped,
# so take the flags from fltk-config instead.
find_program(FLTK_CONFIG fltk-config REQUIRED)
execute_process(COMMAND ${FLTK_CONFIG} --use-images --cxxflags
                OUTPUT_VARIABLE _fltk_cxxflags OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${FLTK_CONFIG} --use-images --ldflags
                OUTPUT_VARIABLE _fltk_ldflags OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(_fltk_cxxflags UNIX_COMMAND "${_fltk_cxxflags}")
separate_arguments(_fltk_ldflags UNIX_COMMAND "${_fltk_ldflags}")

target_compile_options(fltk_images_iface INTERFACE ${_fltk_cxxflags})
target_link_libraries(fltk_images_iface INTERFACE ${_fltk_ldflags} ${X11_LIBRARIES} Threads::Threads)
