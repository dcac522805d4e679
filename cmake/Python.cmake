# Whether the Python module is built: by default where pybind11 and the Python headers are
# installed (Debian's pybind11-dev, python3-pybind11, python3-dev), for Debian's /usr/bin/python3
# (a python3 earlier on PATH may be another interpreter), and not in sanitizer, fuzzing or cross
# builds, whose module no plain interpreter could load.
set(kavro_python_default OFF)
if(NOT KAVRO_SANITIZE AND NOT KAVRO_TSAN AND NOT KAVRO_FUZZ AND NOT CMAKE_CROSSCOMPILING)
  if(NOT Python_EXECUTABLE AND EXISTS /usr/bin/python3)
    set(Python_EXECUTABLE /usr/bin/python3)
  endif()
  set(PYBIND11_FINDPYTHON ON)
  find_package(Python COMPONENTS Interpreter Development.Module QUIET)
  if(Python_FOUND)
    find_package(pybind11 CONFIG QUIET)
    if(pybind11_FOUND)
      set(kavro_python_default ON)
    endif()
  endif()
endif()
option(KAVRO_BUILD_PYTHON "Build the Python module kavro (python/)" ${kavro_python_default})
if(KAVRO_BUILD_PYTHON)
  add_subdirectory(python)
endif()
