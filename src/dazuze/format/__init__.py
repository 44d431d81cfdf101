"""The .zolv container format: records, chunk bytes, manifest and the ZIP container."""
