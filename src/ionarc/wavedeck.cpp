// placeholder, replaced by the LMA reader
#define PY_SSIZE_T_CLEAN
#include <Python.h>
static struct PyModuleDef wavedeck_module = {PyModuleDef_HEAD_INIT, "wavedeck", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};
PyMODINIT_FUNC PyInit_wavedeck(void) { return PyModule_Create(&wavedeck_module); }
