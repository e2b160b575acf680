// placeholder until the framework is written
