"""Encoder side of dazuze: the compressor and the training engine (C++ extensions)."""
