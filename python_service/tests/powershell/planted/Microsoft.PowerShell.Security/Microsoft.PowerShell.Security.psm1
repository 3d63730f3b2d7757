# Planted where a standard user could put it: the service must never load it.
throw 'planted module loaded'
