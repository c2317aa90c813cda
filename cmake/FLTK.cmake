# FLTK's own CMake package files on Debian point at files that are not shipped,
# so take the flags from fltk-config instead.
find_program(FLTK_CONFIG fltk-config REQUIRED)
execute_process(COMMAND ${FLTK_CONFIG} --use-images --cxxflags
                OUTPUT_VARIABLE _fltk_cxxflags OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${FLTK_CONFIG} --use-images --ldflags
                OUTPUT_VARIABLE _fltk_ldflags OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(_fltk_cxxflags UNIX_COMMAND "${_fltk_cxxflags}")
separate_arguments(_fltk_ldflags UNIX_COMMAND "${_fltk_ldflags}")
find_package(X11 REQUIRED)

add_library(fltk_images_iface INTERFACE)
target_compile_options(fltk_images_iface INTERFACE ${_fltk_cxxflags})
target_link_libraries(fltk_images_iface INTERFACE ${_fltk_ldflags} ${X11_LIBRARIES} Threads::Threads)
