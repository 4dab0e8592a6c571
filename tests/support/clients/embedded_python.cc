// embedded_python <script> [arguments...]: runs a Python script in an interpreter embedded in
// this program, so that a script client runs inside a program that can be signed: the daemon
// checks the executable of the process that connects, and here that is this program, not
// /usr/bin/python3. For tests only: signed as a client, it would serve any script.
//
// The interpreter is isolated: it reads no PYTHON* environment variables, no user site folder,
// and puts no folder of the script's on the module path. The exit status is the script's.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <script> [arguments...]\n", argv[0]);
    return 2;
  }
  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  // sys.argv is the script and its arguments, as `python3 <script> ...` would make it.
  PyStatus status = PyConfig_SetBytesArgv(&config, argc - 1, argv + 1);
  if (!PyStatus_Exception(status))
    status = PyConfig_SetBytesString(&config, &config.run_filename, argv[1]);
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) {
    if (PyStatus_IsExit(status)) return status.exitcode;
    Py_ExitStatusException(status);
  }
  return Py_RunMain();
}
