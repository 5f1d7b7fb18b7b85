"""The JSON encoder for what nodes send: json's own types plus numpy values and protobuf messages.

The native writer (korva::json) calls ``JsonEncoder().default`` for anything it does not know, so both paths give
the same text as ``json.dumps(obj, cls=JsonEncoder)``.
"""

import json

import numpy as np


class JsonEncoder(json.JSONEncoder):
    """Writes numpy arrays as lists, numpy scalars as Python numbers and protobuf messages as dicts."""

    def default(self, o):
        if isinstance(o, np.ndarray):
            return o.tolist()
        if isinstance(o, np.generic):
            return o.item()
        if hasattr(o, "DESCRIPTOR"):
            as_dict = _message_to_dict(o)
            if as_dict is not None:
                return as_dict
        return super().default(o)


def _message_to_dict(o):
    """MessageToDict(o) for a protobuf message; None when o is not one or protobuf is not installed."""
    try:
        from google.protobuf.json_format import MessageToDict
        from google.protobuf.message import Message
    except ImportError:
        return None
    return MessageToDict(o) if isinstance(o, Message) else None
