"""Saved models: serialize/deserialize round trips, pickling, argument types, the checksum and the
load-time checks of damaged or inconsistent files, and fixture files that must keep loading."""

import json
import pickle
import struct
from pathlib import Path

import numpy as np
import pytest

import zelki

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"
DESIGNS = ["cr", "cr_stable", "re"]
HEADER = 17
CHECKSUM = 4


def crc32c(data: bytes) -> int:
    """CRC-32C from its definition, a bit at a time: reflected polynomial 0x82F63B78."""
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


def _points(design, t):
    # An re design needs repeated values: its levels are the distinct covariate values.
    return (np.round(4.0 * t) if design == "re" else t)[:, None]


@pytest.fixture(scope="module", params=DESIGNS)
def fitted(request, sine_data):
    x, y, _ = sine_data
    design = request.param
    x_design = _points(design, x[:, 0])
    x_new = _points(design, np.linspace(-0.2, 1.2, 41))
    # The re model is a Poisson fit, so that a non-identity link is saved too.
    if design == "re":
        return zelki.fit("poisson", x_design, np.abs(y), design=design), x_new
    return zelki.fit("gaussian", x_design, y, k=8, design=design), x_new


def _frame(body: bytes, version: int = 2) -> bytes:
    frame = b"ZELKI" + struct.pack("<IQ", version, len(body)) + body
    return frame + struct.pack("<I", crc32c(frame)) if version >= 2 else frame


def _body(frame: bytes) -> dict:
    return json.loads(frame[HEADER:-CHECKSUM])


def _compact(body: dict) -> bytes:
    return json.dumps(body, separators=(",", ":")).encode()


def _assert_identical(a, b, x_new):
    for name in ["beta", "rho", "lambda", "edf_per_term"]:
        assert getattr(a, name).tobytes() == getattr(b, name).tobytes(), name
    for name in ["scale", "edf_total", "n", "n_iters", "converged", "reml_value"]:
        assert getattr(a, name) == getattr(b, name), name
    assert a.vcov().tobytes() == b.vcov().tobytes()
    assert a.predict(x_new).tobytes() == b.predict(x_new).tobytes()
    for got, want in zip(a.predict_ci(x_new), b.predict_ci(x_new)):
        assert got.tobytes() == want.tobytes()


def test_round_trip_is_bit_for_bit(fitted):
    model, x_new = fitted
    frame = model.serialize()
    assert type(frame) is bytes and frame[:5] == b"ZELKI"
    assert struct.unpack("<IQ", frame[5:HEADER]) == (2, len(frame) - HEADER - CHECKSUM)
    # The last four bytes seal everything before them.
    assert struct.unpack("<I", frame[-CHECKSUM:])[0] == crc32c(frame[:-CHECKSUM])
    reloaded = zelki.FittedGam.deserialize(frame)
    _assert_identical(reloaded, model, x_new)
    assert reloaded.serialize() == frame


def test_pickle_carries_the_frame(fitted):
    model, x_new = fitted
    loader, (frame,) = model.__reduce__()
    assert loader == zelki.FittedGam.deserialize and frame == model.serialize()
    _assert_identical(pickle.loads(pickle.dumps(model)), model, x_new)


def test_deserialize_accepts_bytes_only(fitted):
    frame = fitted[0].serialize()

    class Frame(bytes):
        pass

    assert zelki.FittedGam.deserialize(Frame(frame)).serialize() == frame
    for wrong in [bytearray(frame), memoryview(frame)]:
        with pytest.raises(TypeError, match=r"^argument 'bytes': "):
            zelki.FittedGam.deserialize(wrong)
    with pytest.raises(ValueError) as info:
        zelki.FittedGam.deserialize(b"")
    assert str(info.value) == "FittedGam::deserialize: buffer too short (0 < 17 header bytes)"


def _negate(matrix):
    matrix["data"] = [-v for v in matrix["data"]]


def _nudge_lambda(body):
    body["lambda"]["data"][0] *= 1.5


def _scale(value):
    return lambda body: body.__setitem__("scale", value)


def _drop_beta(body):
    body["beta"]["data"].pop()
    body["beta"]["dim"] = [len(body["beta"]["data"])]


DAMAGE = [
    (_nudge_lambda, "disagrees with rho"),
    (_scale(-1.0), "scale is negative: -1"),
    (lambda body: body.__setitem__("edf_total", -2.0), "edf_total is -2 for"),
    (lambda body: body["beta"]["data"].__setitem__(1, None), "beta holds NaN (null in the file)"),
    (lambda body: body["vcov"]["data"].__setitem__(0, None), "vcov holds NaN (null in the file)"),
    (lambda body: _negate(body["vcov"]), "vcov has the non-positive variance"),
    (lambda body: body["vcov"].__setitem__("data", [0.0] * len(body["vcov"]["data"])),
     "vcov has the non-positive variance 0 at 0"),
    (_drop_beta, "columns but beta has"),
]


@pytest.mark.parametrize("damage, message", DAMAGE, ids=[m for _, m in DAMAGE])
@pytest.mark.parametrize("version", [1, 2])
def test_inconsistent_model_is_refused_when_loaded(fitted, damage, message, version):
    # Each file is well-formed (version 2 with a valid checksum) but holds what no fit produces.
    body = _body(fitted[0].serialize())
    damage(body)
    with pytest.raises(ValueError) as info:
        zelki.FittedGam.deserialize(_frame(_compact(body), version))
    assert str(info.value).startswith("FittedGam::deserialize: inconsistent model: ")
    assert message in str(info.value)


def test_trailing_bytes_are_refused(fitted):
    frame = fitted[0].serialize()
    with pytest.raises(ValueError, match=r"^FittedGam::deserialize: 1 trailing bytes after the"):
        zelki.FittedGam.deserialize(frame + b"\0")


def test_every_single_bit_flip_is_refused(fitted):
    # Without a checksum, a fifth of these flips used to load and change predictions by up to 8.7.
    frame = bytearray(fitted[0].serialize())
    loaded = 0
    for at in range(len(frame)):
        for bit in range(8):
            frame[at] ^= 1 << bit
            try:
                zelki.FittedGam.deserialize(bytes(frame))
                loaded += 1
            except ValueError:
                pass
            frame[at] ^= 1 << bit
    assert loaded == 0


def test_null_float_reads_back_as_nan(fitted):
    # The writer spells NaN as null (a degenerate fit can have a NaN scale); such files must load.
    body = _body(fitted[0].serialize())
    body["scale"] = None
    reloaded = zelki.FittedGam.deserialize(_frame(_compact(body)))
    assert np.isnan(reloaded.scale)
    assert b'"scale":null' in reloaded.serialize()


@pytest.mark.parametrize("version, design", [(1, d) for d in DESIGNS] + [(2, "cr")])
def test_fixture_frames_keep_loading(version, design):
    frame = (FIXTURES / f"frame_v{version}_{design}.bin").read_bytes()
    expected = json.loads((FIXTURES / f"frame_v{version}_expected.json").read_text())[design]
    model = zelki.FittedGam.deserialize(frame)
    x_new = np.array([float.fromhex(v) for v in expected["x_new"]])[:, None]
    want = np.array([float.fromhex(v) for v in expected["predict"]])
    # The stored numbers read back exactly; the basis evaluation may be reorganised, so the
    # predictions are held to a few ulps of their magnitude rather than to the bit.
    np.testing.assert_allclose(model.predict(x_new), want, rtol=1e-13, atol=1e-13)
    # Saving writes the current version around the same body.
    body = frame[HEADER:] if version == 1 else frame[HEADER:-CHECKSUM]
    assert model.serialize() == _frame(body)


def test_fixture_frame_of_the_model_language_keeps_loading():
    # One additive model with linear, factor, cyclic, by-variable and thin-plate terms.
    frame = (FIXTURES / "frame_v2_terms.bin").read_bytes()
    expected = json.loads((FIXTURES / "frame_v2_terms_expected.json").read_text())
    model = zelki.FittedGam.deserialize(frame)
    x_new = np.array([[float.fromhex(v) for v in row] for row in expected["x_new"]])
    want = np.array([float.fromhex(v) for v in expected["predict"]])
    np.testing.assert_allclose(model.predict(x_new), want, rtol=1e-13, atol=1e-13)
    assert model.serialize() == frame
