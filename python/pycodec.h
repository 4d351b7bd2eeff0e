// SPDX-License-Identifier: Apache-2.0
// The Python classes Codec, DiagCodec and BmCodec.
#ifndef PROTOCHAN_PYTHON_PYCODEC_H
#define PROTOCHAN_PYTHON_PYCODEC_H

#include <pybind11/pybind11.h>

namespace pcpy {

void BindCodecs(pybind11::module_& module);

} // namespace pcpy

#endif // PROTOCHAN_PYTHON_PYCODEC_H
