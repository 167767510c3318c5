#!/usr/bin/python3
"""Writes a tiny ONNX classifier with known weights, and its labels, into a folder.

usage: makeClassifier.py FOLDER DESCRIPTION_JSON
DESCRIPTION_JSON: {"labels": [...], "bias": [...], "weights": [[r, g, b], ...], "softmax": true}
The network averages each normalised input plane, so its scores are bias + weights . (mean red,
mean green, mean blue), optionally through softmax.
"""
import json
import os
import sys

import numpy
import onnx
from onnx import TensorProto, helper, numpy_helper

folder, described = sys.argv[1], json.loads(sys.argv[2])
labels = described["labels"]
count = len(labels)
bias = numpy.array(described.get("bias", [0.0] * count), dtype=numpy.float32)
weights = numpy.array(described.get("weights", [[0.0, 0.0, 0.0]] * count), dtype=numpy.float32)

nodes = [
    helper.make_node("GlobalAveragePool", ["input"], ["pooled"]),
    helper.make_node("Flatten", ["pooled"], ["flat"], axis=1),
    helper.make_node("Gemm", ["flat", "weights", "bias"], ["scores" if described.get("softmax") else "output"], transB=1),
]
if described.get("softmax"):
    nodes.append(helper.make_node("Softmax", ["scores"], ["output"], axis=1))
graph = helper.make_graph(
    nodes,
    "classifier",
    [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 224, 224])],
    [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, count])],
    initializer=[numpy_helper.from_array(weights, "weights"), numpy_helper.from_array(bias, "bias")],
)
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
model.ir_version = 7
onnx.checker.check_model(model)
os.makedirs(folder, exist_ok=True)
onnx.save(model, os.path.join(folder, "classifier.onnx"))
with open(os.path.join(folder, "labels.txt"), "w") as out:
    out.write("\n".join(labels) + "\n")
