#pragma once
#include <QString>

// Opens a file for reading that must be a regular file, without blocking: a
// FIFO or a device where a file is expected must neither hang the caller nor
// be read for ever. maxSize < 0 sets no limit. Returns the descriptor (the
// caller closes it) with the file's size in *size, or -1 with the reason
// ("it is not a regular file", the system's text...) in *reason.
int ztOpenRegularFile(const QString& path, qint64 maxSize, qint64* size, QString* reason);
