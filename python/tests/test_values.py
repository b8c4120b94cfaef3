"""The values as text and as bytes, the extra keys, and the result type."""

import ast
import copy
import datetime
import json
import pickle
from pathlib import Path

import pytest

import ipaprobe
from support import MANIFEST, binary_manifest_with, make_ipa, manifest, plist_bytes


def probe_manifest(document, **options):
    return ipaprobe.probe(make_ipa([(MANIFEST, document)]), **options)


# Bytes as a binary manifest holds them, and the text they give: each byte that begins no
# well-formed UTF-8 sequence is one U+FFFD, as the document's \ufffd escapes say.
TEXTS = [
    (b"n=caf\xc3\xa9 \xf0\x9f\x98\x80", "n=café 😀"),
    (b"n=\xe2\x82A", "n=\ufffd\ufffdA"),            # a sequence cut short: one per byte
    (b"n=\xf0\x90\x80A", "n=\ufffd\ufffd\ufffdA"),
    (b"n=\xff\xfe", "n=\ufffd\ufffd"),
    (b"n=\xed\xa0\x80", "n=\ufffd\ufffd\ufffd"),    # an encoded surrogate
    (b"n=\xf4\x90\x80\x80", "n=" + "\ufffd" * 4),   # above U+10FFFF
    (b"n=\xc0\xaf", "n=\ufffd\ufffd"),              # overlong
    (b"n=\x80", "n=\ufffd"),
    (b"n=\xe2\x80\xa8\xe2\x80\xa9", "n=\u2028\u2029"),
    (b"n=<&>\"\\\x00\x01\t\x7f", "n=<&>\"\\\x00\x01\t\x7f"),
]


@pytest.mark.parametrize("raw, text", TEXTS, ids=[ascii(raw) for raw, _ in TEXTS])
def test_text_is_what_the_document_says(raw, text):
    result = probe_manifest(binary_manifest_with(raw), keys=["Raw"])
    assert result.raw.name == raw
    assert result.name == text
    assert json.loads(result.document)["name"] == text
    assert (result.extra["Raw"], result.raw.extra["Raw"]) == (text, raw)


def test_extra_keys_present_missing_and_not_text():
    values = {
        "CFBundleShortVersionString": "1.4.2",
        "UIDeviceFamily": [1, 2],
        "LSRequiresIPhoneOS": True,
        "Count": 3,
        "Real": 2.5,
        "When": datetime.datetime(2024, 5, 17),
        "Blob": b"\x00\x01",
        "Nested": {"a": "b"},
        "Empty": "",
        "Ключ": "значение",
    }
    document = plist_bytes(manifest(**values))
    keys = list(values) + ["Missing", b"CFBundleShortVersionString", "CFBundleIdentifier"]
    result = probe_manifest(document, keys=keys)
    assert dict(result.extra) == {
        "CFBundleShortVersionString": "1.4.2", "UIDeviceFamily": None,
        "LSRequiresIPhoneOS": None, "Count": None, "Real": None, "When": None, "Blob": None,
        "Nested": None, "Empty": "", "Ключ": "значение", "Missing": None,
        b"CFBundleShortVersionString": "1.4.2",  # a bytes key, as given
        "CFBundleIdentifier": "com.example.app",
    }
    assert result.raw.extra["Ключ"] == "значение".encode()
    assert list(result.extra) == keys, "in the order asked for"
    # The five values and the document do not change with the keys asked for.
    plain = probe_manifest(document)
    assert result[:6] == plain[:6] and dict(plain.extra) == {}


def test_keys_may_be_any_iterable():
    document = plist_bytes(manifest(A="1", B="2"))
    assert dict(probe_manifest(document, keys=iter(["A", "B"])).extra) == {"A": "1", "B": "2"}
    assert dict(probe_manifest(document, keys={"A": 0}).extra) == {"A": "1"}


def test_the_result_is_immutable_and_pickles():
    result = probe_manifest(plist_bytes(manifest(Extra="x")), keys=["Extra"])
    assert type(result) is ipaprobe.Result and type(result.raw) is ipaprobe.RawValues
    assert result.extra == {"Extra": "x"} and result.raw.extra == {"Extra": b"x"}
    with pytest.raises(AttributeError):
        result.name = "other"
    with pytest.raises(TypeError):
        result.extra["Extra"] = "y"
    with pytest.raises(TypeError):
        result.raw.extra["Extra"] = b"y"
    for twin in (pickle.loads(pickle.dumps(result)), copy.deepcopy(result)):
        assert twin == result and type(twin) is ipaprobe.Result
        assert type(twin.raw) is ipaprobe.RawValues
        with pytest.raises(TypeError):
            twin.extra["Extra"] = "y"


def test_the_stub_names_what_the_module_has():
    stub = ast.parse((Path(ipaprobe.__file__).parent / "__init__.pyi").read_text())
    constants = {node.targets[0].id if isinstance(node, ast.Assign) else node.target.id:
                 node.value.value for node in stub.body
                 if isinstance(node, (ast.Assign, ast.AnnAssign))
                 and isinstance(getattr(node, "value", None), ast.Constant)}
    reasons = {name: value for name, value in constants.items()
               if isinstance(value, str) and value.startswith("IPAPROBE_")}
    assert reasons == {reason[len("IPAPROBE_"):]: reason for reason in ipaprobe.REASONS}
    assert all(getattr(ipaprobe, name) == reason for name, reason in reasons.items())
    classes = {node.name: [item.target.id for item in node.body if isinstance(item, ast.AnnAssign)]
               for node in stub.body if isinstance(node, ast.ClassDef)}
    assert classes["Result"] == list(ipaprobe.Result._fields)
    assert classes["RawValues"] == list(ipaprobe.RawValues._fields)
