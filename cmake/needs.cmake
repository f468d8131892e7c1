# A package the configure cannot find stops it with one line that names the Debian package
# bringing it and the tools/deps call that installs it.
function(pogoda_missing what package deps_call)
  message(FATAL_ERROR "${what} not found: install the Debian package ${package} "
    "(${deps_call} installs it, or prints the line to run as root)")
endfunction()
