"""Exceptions of the file and data-file operations; each carries one message for the user."""


class FileOperationError(Exception):
    def __init__(self, message):
        super().__init__(message)
        self.message = message


class FolderCreationError(FileOperationError):
    pass


class FolderCopyError(FileOperationError):
    pass


class FileCopyError(FileOperationError):
    pass


class FileRenameError(FileOperationError):
    pass


class FileRemovalError(FileOperationError):
    pass


class FolderRemovalError(FileOperationError):
    pass


class JSONFileCreationError(FileOperationError):
    pass


class JSONFileParseError(FileOperationError):
    pass


class YAMLFileParseError(FileOperationError):
    pass


class YAMLFileCreationError(FileOperationError):
    pass


class TXTFileCreationError(FileOperationError):
    pass


class ArchiveExtractionError(FileOperationError):
    pass
