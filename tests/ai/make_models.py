#!/usr/bin/python3
"""Small ONNX models for the encoder tests and a ViT-B/16-sized vision model for the benchmark.

  make_models.py test OUTDIR    probe models, variants and a vocabulary (a models folder for the tests),
                                and in OUTDIR/colour a complete models folder that sees colours
  make_models.py bench OUTDIR   vit_b16.onnx: the cost of a ViT-B/16 image encoder, random weights
  make_models.py eval MODEL INPUT...   evaluates a probe model with numpy and prints its first output,
                                       normalised; each INPUT is NAME=FILE of raw little-endian values
                                       (float32 for float inputs, int64 for integer ones)

Needs Debian's python3-onnx and python3-numpy.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 17)]
PLANE = 224 * 224
PROBES = 512
TABLE_ROWS = 1024


def probe_indices(count):
    """Input positions read by the probe vision model: channel k % 3, pixel (k * 9973) mod 50176."""
    return np.array([(k % 3) * PLANE + (k * 9973) % PLANE for k in range(count)], dtype=np.int64)


def save(model, path):
    onnx.checker.check_model(model)
    onnx.save(model, path)


def vision_probe(count=PROBES, int_output=False):
    """Flattens the [1,3,224,224] input, gathers `count` chosen positions and reshapes to [1,count].
    A second output (the sum of all inputs) checks that the encoder reads the first one."""
    x = helper.make_tensor_value_info("pixels", TensorProto.FLOAT, [1, 3, 224, 224])
    out_type = TensorProto.INT64 if int_output else TensorProto.FLOAT
    probe = helper.make_tensor_value_info("probe", out_type, [1, count])
    total = helper.make_tensor_value_info("total", TensorProto.FLOAT, [])
    inits = [
        numpy_helper.from_array(np.array([-1], dtype=np.int64), "flat_shape"),
        numpy_helper.from_array(probe_indices(count), "indices"),
        numpy_helper.from_array(np.array([1, count], dtype=np.int64), "out_shape"),
    ]
    nodes = [
        helper.make_node("Reshape", ["pixels", "flat_shape"], ["flat"]),
        helper.make_node("Gather", ["flat", "indices"], ["picked"], axis=0),
        helper.make_node("Reshape", ["picked", "out_shape"], ["probe_f" if int_output else "probe"]),
        helper.make_node("ReduceSum", ["flat"], ["total"], keepdims=0),
    ]
    if int_output:
        nodes.append(helper.make_node("Cast", ["probe_f"], ["probe"], to=TensorProto.INT64))
    graph = helper.make_graph(nodes, "vision_probe", [x], [probe, total], inits)
    return helper.make_model(graph, opset_imports=OPSET)


def text_table(width, stride):
    """Row t: a one at column (t * stride) mod width."""
    table = np.zeros((TABLE_ROWS, width), dtype=np.float32)
    for t in range(TABLE_ROWS):
        table[t, (t * stride) % width] = 1
    return table


def text_probe(width=512, stride=1, int_output=False):
    """Sums the table rows of the ids, each times its mask value: out[0, j] counts the unmasked ids
    whose column is j."""
    ids = helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, 52])
    mask = helper.make_tensor_value_info("attention_mask", TensorProto.INT64, [1, 52])
    out_type = TensorProto.INT64 if int_output else TensorProto.FLOAT
    out = helper.make_tensor_value_info("text_embeds", out_type, [1, width])
    inits = [
        numpy_helper.from_array(text_table(width, stride), "table"),
        numpy_helper.from_array(np.array([2], dtype=np.int64), "last_axis"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "seq_axis"),
    ]
    nodes = [
        helper.make_node("Gather", ["table", "input_ids"], ["rows"], axis=0),
        helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["mask_f", "last_axis"], ["mask3"]),
        helper.make_node("Mul", ["rows", "mask3"], ["masked"]),
        helper.make_node("ReduceSum", ["masked", "seq_axis"], ["text_f" if int_output else "text_embeds"], keepdims=0),
    ]
    if int_output:
        nodes.append(helper.make_node("Cast", ["text_f"], ["text_embeds"], to=TensorProto.INT64))
    graph = helper.make_graph(nodes, "text_probe", [ids, mask], [out], inits)
    return helper.make_model(graph, opset_imports=OPSET)


# The test vocabulary: BERT's fixed ids (0 [PAD], 100 [UNK], 101 [CLS], 102 [SEP]), then words.
VOCAB_WORDS = ["一", "张", "的", "照", "片", "这", "是", "猫", "狗", "Cat", "cat", "##s", "é", "café",
               "play", "##ing", "!", ",", "。", "，", "a", "##b", "##c", "un", "##able"]


def vocabulary():
    lines = ["[PAD]"] + ["[unused%d]" % i for i in range(1, 100)] + ["[UNK]", "[CLS]", "[SEP]", "[MASK]"]
    return lines + VOCAB_WORDS


# The colour models: a picture's embedding is its mean red, green and blue input (after the CLIP
# normalisation, negative means dropped) in the first three values; a text's is 1 in value 0 per "红",
# value 1 per "绿" and value 2 per "蓝". So a red picture lies near "红" and a blue one near "蓝".
COLOUR_WORDS = ["红", "绿", "蓝", "一", "张", "的", "照", "片", "这", "是"]


def colour_vision():
    x = helper.make_tensor_value_info("pixels", TensorProto.FLOAT, [1, 3, 224, 224])
    out = helper.make_tensor_value_info("image_embeds", TensorProto.FLOAT, [1, 512])
    inits = [numpy_helper.from_array(np.array([0, 0, 0, 509], dtype=np.int64), "pads")]
    nodes = [
        helper.make_node("ReduceMean", ["pixels"], ["means"], axes=[2, 3], keepdims=0),
        helper.make_node("Relu", ["means"], ["kept"]),
        helper.make_node("Pad", ["kept", "pads"], ["image_embeds"]),
    ]
    graph = helper.make_graph(nodes, "colour_vision", [x], [out], inits)
    return helper.make_model(graph, opset_imports=OPSET)


def colour_vocabulary():
    return vocabulary()[:104] + COLOUR_WORDS


def colour_text():
    ids = helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, 52])
    mask = helper.make_tensor_value_info("attention_mask", TensorProto.INT64, [1, 52])
    out = helper.make_tensor_value_info("text_embeds", TensorProto.FLOAT, [1, 512])
    table = np.zeros((TABLE_ROWS, 512), dtype=np.float32)
    for column, word in enumerate(COLOUR_WORDS[:3]):
        table[colour_vocabulary().index(word), column] = 1
    inits = [
        numpy_helper.from_array(table, "table"),
        numpy_helper.from_array(np.array([2], dtype=np.int64), "last_axis"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "seq_axis"),
    ]
    nodes = [
        helper.make_node("Gather", ["table", "input_ids"], ["rows"], axis=0),
        helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["mask_f", "last_axis"], ["mask3"]),
        helper.make_node("Mul", ["rows", "mask3"], ["masked"]),
        helper.make_node("ReduceSum", ["masked", "seq_axis"], ["text_embeds"], keepdims=0),
    ]
    graph = helper.make_graph(nodes, "colour_text", [ids, mask], [out], inits)
    return helper.make_model(graph, opset_imports=OPSET)


def make_colour(outdir):
    os.makedirs(outdir, exist_ok=True)
    save(colour_vision(), os.path.join(outdir, "cn_clip_vision.onnx"))
    save(colour_text(), os.path.join(outdir, "cn_clip_text.onnx"))
    with open(os.path.join(outdir, "vocab.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(colour_vocabulary()) + "\n")
    # Whitening that changes nothing: mean 0, the identity matrix.
    np.concatenate([np.zeros(512, dtype="<f4"), np.eye(512, dtype="<f4").ravel()]).tofile(
        os.path.join(outdir, "whiten_params.bin"))


def make_test(outdir):
    os.makedirs(outdir, exist_ok=True)
    save(vision_probe(), os.path.join(outdir, "cn_clip_vision.onnx"))
    save(vision_probe(count=256), os.path.join(outdir, "vision_256.onnx"))
    save(vision_probe(int_output=True), os.path.join(outdir, "vision_int64.onnx"))
    save(text_probe(), os.path.join(outdir, "cn_clip_text.onnx"))
    save(text_probe(width=256), os.path.join(outdir, "text_256.onnx"))
    save(text_probe(width=768, stride=5), os.path.join(outdir, "text_768.onnx"))
    save(text_probe(int_output=True), os.path.join(outdir, "text_int64.onnx"))
    with open(os.path.join(outdir, "vocab.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(vocabulary()) + "\n")
    make_colour(os.path.join(outdir, "colour"))


def make_vit(outdir, layers=12, dim=768, heads=12, mlp=3072, patch=16, out_dim=512):
    """ViT-B/16's arithmetic: a 16x16 patch convolution, 197 tokens, 12 pre-norm transformer blocks
    (one set of weights shared by all blocks, which keeps the file small and the cost the same), the
    class token projected to 512 values."""
    rng = np.random.default_rng(7)
    tokens = (224 // patch) ** 2 + 1
    head_dim = dim // heads

    def w(name, *shape, scale=0.02):
        return numpy_helper.from_array((rng.standard_normal(shape) * scale).astype(np.float32), name)

    def c(name, values, dtype=np.int64):
        return numpy_helper.from_array(np.array(values, dtype=dtype), name)

    inits = [
        w("patch_w", dim, 3, patch, patch), w("patch_b", dim), w("cls", 1, 1, dim), w("pos", 1, tokens, dim),
        numpy_helper.from_array(np.ones(dim, np.float32), "ln_g"), numpy_helper.from_array(np.zeros(dim, np.float32), "ln_b"),
        w("qkv_w", dim, 3 * dim), w("qkv_b", 3 * dim), w("o_w", dim, dim), w("o_b", dim),
        w("fc1_w", dim, mlp), w("fc1_b", mlp), w("fc2_w", mlp, dim), w("fc2_b", dim), w("proj_w", dim, out_dim),
        c("seq_shape", [1, dim, tokens - 1]), c("qkv_shape", [1, tokens, 3, heads, head_dim]),
        c("merge_shape", [1, tokens, dim]), c("i0", 0), c("i1", 1), c("i2", 2),
        numpy_helper.from_array(np.array(1.0 / np.sqrt(head_dim), np.float32), "scale"),
        numpy_helper.from_array(np.array(1.0 / np.sqrt(2.0), np.float32), "inv_sqrt2"),
        numpy_helper.from_array(np.array(0.5, np.float32), "half"),
        numpy_helper.from_array(np.array(1.0, np.float32), "one"),
    ]
    nodes = [
        helper.make_node("Conv", ["pixels", "patch_w", "patch_b"], ["patches"], strides=[patch, patch],
                         kernel_shape=[patch, patch]),
        helper.make_node("Reshape", ["patches", "seq_shape"], ["seq_t"]),
        helper.make_node("Transpose", ["seq_t"], ["seq"], perm=[0, 2, 1]),
        helper.make_node("Concat", ["cls", "seq"], ["with_cls"], axis=1),
        helper.make_node("Add", ["with_cls", "pos"], ["x0"]),
    ]
    x = "x0"
    for i in range(layers):
        p = "b%d_" % i
        nodes += [
            helper.make_node("LayerNormalization", [x, "ln_g", "ln_b"], [p + "h1"], axis=-1),
            helper.make_node("MatMul", [p + "h1", "qkv_w"], [p + "qkv0"]),
            helper.make_node("Add", [p + "qkv0", "qkv_b"], [p + "qkv1"]),
            helper.make_node("Reshape", [p + "qkv1", "qkv_shape"], [p + "qkv2"]),
            helper.make_node("Transpose", [p + "qkv2"], [p + "qkv"], perm=[2, 0, 3, 1, 4]),
            helper.make_node("Gather", [p + "qkv", "i0"], [p + "q"], axis=0),
            helper.make_node("Gather", [p + "qkv", "i1"], [p + "k"], axis=0),
            helper.make_node("Gather", [p + "qkv", "i2"], [p + "v"], axis=0),
            helper.make_node("Transpose", [p + "k"], [p + "kt"], perm=[0, 1, 3, 2]),
            helper.make_node("MatMul", [p + "q", p + "kt"], [p + "s0"]),
            helper.make_node("Mul", [p + "s0", "scale"], [p + "s1"]),
            helper.make_node("Softmax", [p + "s1"], [p + "att"], axis=-1),
            helper.make_node("MatMul", [p + "att", p + "v"], [p + "ctx0"]),
            helper.make_node("Transpose", [p + "ctx0"], [p + "ctx1"], perm=[0, 2, 1, 3]),
            helper.make_node("Reshape", [p + "ctx1", "merge_shape"], [p + "ctx"]),
            helper.make_node("MatMul", [p + "ctx", "o_w"], [p + "o0"]),
            helper.make_node("Add", [p + "o0", "o_b"], [p + "o1"]),
            helper.make_node("Add", [x, p + "o1"], [p + "x1"]),
            helper.make_node("LayerNormalization", [p + "x1", "ln_g", "ln_b"], [p + "h2"], axis=-1),
            helper.make_node("MatMul", [p + "h2", "fc1_w"], [p + "f0"]),
            helper.make_node("Add", [p + "f0", "fc1_b"], [p + "f1"]),
            helper.make_node("Mul", [p + "f1", "inv_sqrt2"], [p + "g0"]),
            helper.make_node("Erf", [p + "g0"], [p + "g1"]),
            helper.make_node("Add", [p + "g1", "one"], [p + "g2"]),
            helper.make_node("Mul", [p + "f1", p + "g2"], [p + "g3"]),
            helper.make_node("Mul", [p + "g3", "half"], [p + "g4"]),
            helper.make_node("MatMul", [p + "g4", "fc2_w"], [p + "f2"]),
            helper.make_node("Add", [p + "f2", "fc2_b"], [p + "f3"]),
            helper.make_node("Add", [p + "x1", p + "f3"], [p + "x2"]),
        ]
        x = p + "x2"
    nodes += [
        helper.make_node("LayerNormalization", [x, "ln_g", "ln_b"], ["final"], axis=-1),
        helper.make_node("Gather", ["final", "i0"], ["cls_out"], axis=1),
        helper.make_node("MatMul", ["cls_out", "proj_w"], ["image_embeds"]),
    ]
    graph = helper.make_graph(
        nodes, "vit_b16",
        [helper.make_tensor_value_info("pixels", TensorProto.FLOAT, [1, 3, 224, 224])],
        [helper.make_tensor_value_info("image_embeds", TensorProto.FLOAT, [1, out_dim])], inits)
    os.makedirs(outdir, exist_ok=True)
    save(helper.make_model(graph, opset_imports=OPSET), os.path.join(outdir, "vit_b16.onnx"))


def evaluate(model_path, inputs):
    """A numpy evaluation of the probe models' operators, independent of ONNX Runtime."""
    model = onnx.load(model_path)
    env = {i.name: numpy_helper.to_array(i) for i in model.graph.initializer}
    for value in model.graph.input:
        dtype = np.float32 if value.type.tensor_type.elem_type == TensorProto.FLOAT else np.int64
        shape = [d.dim_value for d in value.type.tensor_type.shape.dim]
        env[value.name] = np.fromfile(inputs[value.name], dtype=dtype).reshape(shape)
    for node in model.graph.node:
        attrs = {a.name: helper.get_attribute_value(a) for a in node.attribute}
        a = [env[n] for n in node.input]
        if node.op_type == "Reshape":
            r = a[0].reshape(a[1])
        elif node.op_type == "Gather":
            r = np.take(a[0], a[1], axis=attrs.get("axis", 0))
        elif node.op_type == "Cast":
            r = a[0].astype(helper.tensor_dtype_to_np_dtype(attrs["to"]) if hasattr(helper, "tensor_dtype_to_np_dtype")
                            else onnx.mapping.TENSOR_TYPE_TO_NP_TYPE[attrs["to"]])
        elif node.op_type == "Unsqueeze":
            r = np.expand_dims(a[0], tuple(a[1]))
        elif node.op_type == "Mul":
            r = a[0] * a[1]
        elif node.op_type == "ReduceSum":
            axes = tuple(a[1]) if len(a) > 1 else None
            r = np.sum(a[0], axis=axes, keepdims=bool(attrs.get("keepdims", 1)), dtype=a[0].dtype)
        else:
            raise SystemExit("operator not known to the evaluator: " + node.op_type)
        env[node.output[0]] = r
    out = env[model.graph.output[0].name].astype(np.float32).ravel()
    s = np.float32(0)
    for v in out:
        s = np.float32(s + v * v)
    if s > 0:
        out = out / np.sqrt(s)
    print(" ".join("%.9g" % v for v in out))


def main(argv):
    if len(argv) >= 3 and argv[1] == "test":
        make_test(argv[2])
    elif len(argv) >= 3 and argv[1] == "bench":
        make_vit(argv[2])
    elif len(argv) >= 4 and argv[1] == "eval":
        evaluate(argv[2], dict(arg.split("=", 1) for arg in argv[3:]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
