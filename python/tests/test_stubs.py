# SPDX-License-Identifier: Apache-2.0
"""The type stubs describe the module as it is, and help() has something to say about
every public name."""

import ast
import inspect
import pathlib
import pydoc

import protochan

STUBS = pathlib.Path(protochan.__file__).with_name("protochan.pyi")


def _stub_tree():
    return ast.parse(STUBS.read_text())


def _public(names):
    return {name for name in names if not name.startswith("_")}


def _stub_members(node):
    members = set()
    for item in node.body:
        if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)):
            members.add(item.name)
        elif isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name):
            members.add(item.target.id)
        elif isinstance(item, ast.Assign):
            members.update(t.id for t in item.targets if isinstance(t, ast.Name))
    return members


def test_the_stubs_lie_beside_the_module():
    assert STUBS.is_file()


def test_the_stubs_name_exactly_the_module_names():
    stub_names = set()
    for node in _stub_tree().body:
        if isinstance(node, ast.ClassDef):
            stub_names.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            stub_names.add(node.target.id)
    assert _public(stub_names) == _public(vars(protochan))


def test_each_class_in_the_stubs_has_the_members_of_the_class():
    classes = {n.name: n for n in _stub_tree().body if isinstance(n, ast.ClassDef)}

    def stubbed_with_bases(name):
        node = classes[name]
        members = _stub_members(node)
        for base in node.bases:
            if isinstance(base, ast.Name) and base.id in classes:
                members |= stubbed_with_bases(base.id)
        return members

    for name in classes:
        runtime = getattr(protochan, name)
        stubbed = stubbed_with_bases(name)
        for member in _stub_members(classes[name]):
            assert hasattr(runtime, member), f"{name}.{member} is in the stubs only"
        for member in _public(vars(runtime)):
            assert member in stubbed, f"{name}.{member} is missing from the stubs"


def test_every_public_name_has_a_docstring():
    for name in _public(vars(protochan)):
        value = getattr(protochan, name)
        if not inspect.isclass(value):
            continue
        assert (value.__doc__ or "").strip(), name
        for member, attribute in vars(value).items():
            documented = callable(attribute) or isinstance(attribute, property)
            if member.startswith("_") or not documented:
                continue
            # pybind11 puts the signature first; the words must follow it.
            doc = getattr(attribute, "__doc__", "") or ""
            lines = doc.splitlines()
            words = [line for line in lines if line.strip() and not line.startswith(f"{member}(")]
            assert words, f"{name}.{member} has no docstring"


def test_help_reads_well():
    text = pydoc.render_doc(protochan.DiagChannel, renderer=pydoc.plaintext)
    for expected in (
        "request(self: protochan.DiagChannel, type: int, subtype: int = 0, payload: buffer = b''",
        "Sends a request and returns its answer",
        "open_tcp(",
        "Connects to host:port over TCP",
        "packages(",
        "Method resolution order",
    ):
        assert expected in text, expected
    assert "PackageBuffer" not in text
